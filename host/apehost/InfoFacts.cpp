// Gathering what `apehost info` shows (see InfoFacts.h).
#include "host/apehost/InfoFacts.h"

#include <algorithm>
#include <cstdint>

#include "decoder/container/ApeSource.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/TextCharset.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

constexpr int kFailure = 1;
constexpr int kDamaged = 3;
constexpr int32_t kId3v1Bytes = 128;

// The character set of texts taken together (more text, a better guess):
// the one named by the user, or the guess every command makes of a tag.
std::string CommonCharset(const std::vector<std::string>& texts, const std::string& named) {
  return named.empty() ? GuessCommonCharset(texts) : named;
}

// An ID3v1 tag, or else an APE tag, is what the reader loaded.
bool HasId3v1(ape::StreamIo* stream) {
  if (stream == nullptr) return false;
  const int64_t remembered = stream->Tell();
  char magic[3] = {};
  int32_t got = 0;
  const bool found = stream->Seek(-kId3v1Bytes, ape::SeekOrigin::End) == ape::ErrorCode::Ok &&
                     stream->Read(magic, 3, &got) == ape::ErrorCode::Ok && got == 3 &&
                     magic[0] == 'T' && magic[1] == 'A' && magic[2] == 'G';
  (void)stream->Seek(remembered, ape::SeekOrigin::Begin);
  return found;
}

TagList ReadTags(ape::ApeSource& source, const std::string& charset) {
  TagList list;
  ape::TagReader* tags = source.Tags();
  if (tags == nullptr || tags->FieldCount() == 0) return list;
  const bool id3v1 = HasId3v1(source.Stream());
  list.kind = id3v1 ? "ID3v1" : "APE";
  std::vector<std::string> legacyTexts;
  for (int32_t i = 0; i < tags->FieldCount(); ++i) {
    const ape::TagField* field = tags->GetField(i);
    if (field == nullptr) continue;
    TagItem item;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    item.name = name ? name.get() : "";
    item.bytes.assign(reinterpret_cast<const char*>(field->Value()),
                      static_cast<size_t>(field->ValueBytes()));
    // Item flag bits 1-2: 0 text, 1 binary.
    item.binary = !id3v1 && ((field->Flags() >> 1) & 3) == 1;
    if (id3v1 || (!item.binary && !IsValidUtf8(item.bytes))) legacyTexts.push_back(item.bytes);
    list.items.push_back(std::move(item));
  }
  const std::string legacy = legacyTexts.empty() ? "" : CommonCharset(legacyTexts, charset);
  for (TagItem& item : list.items) {
    if (item.binary) {
      item.asBase64 = true;
      item.text = "<binary, " + std::to_string(item.bytes.size()) + " bytes>";
    } else if (!id3v1 && IsValidUtf8(item.bytes)) {
      item.text = item.bytes;
    } else {
      item.text = TagTextToUtf8(item.bytes, legacy);
      // APE items are UTF-8 by definition; JSON keeps the stored bytes of
      // one that is not, unless the user named its character set.
      item.asBase64 = !id3v1 && charset.empty();
    }
  }
  return list;
}

// cut: found before the file was opened for its facts (a second handle on it
// may be refused while that one is open).
Verified VerifyFile(const std::string& path, int threads, const Truncation& cut) {
  Verified result;
  ResolvedInput input;
  if (!ResolveInput(InputName{path, false, 0}, InputKind::Ape, &input, &result.error)) {
    result.ok = false;
    return result;
  }
  DamagedFrames damaged(input, input.first, input.last);
  result.ok = DecodeWithThreads(input, 0, input.WindowBlocks(), threads, DecodeCallbacks{},
                                &damaged, &result.error);
  for (int32_t frame : damaged.Frames()) {
    if (!cut.Covers(frame)) result.frames.push_back(frame);
  }
  result.truncated =
      DescribeTruncation(input.audioPath, cut, input.sampleRate, input.first, input.last, false);
  return result;
}

}  // namespace

ApeInfo GatherApeInfo(const std::string& path, const InfoRequest& request) {
  ApeInfo info;
  info.code = kFailure;
  if (!CanOpen(path, &info.error)) return info;
  // The file's own size tells a cut file, verified or not.
  info.cut = FindTruncation(path);
  ape::WideText wide(ape::AnsiToWide(path.c_str()));
  if (!wide) {
    info.error = "out of memory";
    return info;
  }
  ape::ErrorCode made = ape::ErrorCode::Ok;
  info.source = std::make_unique<ape::ApeSource>(&made, wide.get());
  if (made != ape::ErrorCode::Ok) {
    info.source.reset();
    info.error = path + " is not an APE file (no usable APE header)";
    return info;
  }
  ape::ApeSource& source = *info.source;
  const ape::SourceFacts& f = source.Facts();
  info.tags = ReadTags(source, request.charset);
  info.tagBytes = source.Tags() != nullptr ? source.Tags()->GetTagBytes() : 0;
  // A sheet in the tag: its tracks are listed too.
  {
    const std::string text = EmbeddedCueSheet(source.Tags());
    std::string ignored;
    if (!text.empty() && !info.embedded.LoadEmbedded(text, path, &ignored))
      info.embedded = CueImage();
  }
  info.verify = request.verify;
  if (request.verify) {
    info.verified =
        VerifyFile(path, request.threads > 0 ? request.threads : DefaultThreads(), info.cut);
  }
  info.code = 0;
  if (!info.verified.ok)
    info.code = kFailure;
  else if (!info.verified.frames.empty() || !info.verified.truncated.empty())
    info.code = kDamaged;
  info.truncated = request.verify
                       ? info.verified.truncated
                       : DescribeTruncation(path, info.cut, f.sampleRate, 0, f.totalBlocks, false);
  return info;
}

CueInfo GatherCueInfo(const std::string& path, const InfoRequest& request, const CueImage* given) {
  CueInfo info;
  CueImage loaded;
  if (given == nullptr) {
    if (!CanOpen(path, &info.error) || !loaded.Load(path, request.charset, &info.error))
      return info;
  }
  const CueImage& sheet = given != nullptr ? *given : loaded;
  const CueText& cue = sheet.Text();
  info.embedded = sheet.Embedded();
  info.performer = cue.performer;
  info.title = cue.title;
  info.files = cue.files;
  info.notes = cue.notes;
  // Each file's facts, where it can be read.
  std::vector<CueFileFacts>& facts = info.facts;
  facts.resize(cue.files.size());
  std::vector<bool> found(cue.files.size(), false);
  int32_t rate = 0;
  for (size_t f = 0; f < cue.files.size(); ++f) {
    std::string problem;
    const std::string image = sheet.FindImage(&problem, f);
    ResolvedInput resolved;
    if (image.empty() || !ResolveImage(image, &resolved, &problem)) {
      if (info.imageError.empty()) info.imageError = problem;
      info.haveImages = false;
      continue;
    }
    facts[f] = {resolved.sampleRate, resolved.totalBlocks};
    found[f] = true;
    if (rate == 0) rate = resolved.sampleRate;
    // A cut image is told as info tells a cut APE file (which tells its own).
    if (given == nullptr && !resolved.pcm) {
      const std::string truncated =
          DescribeInputTruncation(resolved, 0, static_cast<int32_t>(resolved.totalBlocks), false);
      if (!truncated.empty()) info.cut.push_back(HostContext::Shown(truncated));
    }
  }
  // Files that are missing are long enough for any time the sheet names:
  // the tracks of the others are still listed, as decode still plays them.
  for (size_t f = 0; f < cue.files.size(); ++f) {
    if (!found[f]) facts[f] = {rate, INT64_MAX / 4};
  }
  std::vector<CueTrackPlan> plans;
  std::string error;
  if (rate > 0 && !sheet.Plan(facts, PregapMode::Append, false, &plans, &error)) {
    if (info.haveImages) info.imageError = sheet.Path() + " does not fit its image: " + error;
    info.haveImages = false;
    plans.clear();
  }
  for (size_t i = 0; i < cue.tracks.size(); ++i) {
    const CueTrackText& record = cue.tracks[i];
    CueTrackInfo t{
        record.number, record.title, record.performer, cue.files[record.file], 0, -1, -1, -1, {}};
    t.startFrames = i == 0 ? 0 : record.index01;
    const bool lastOfFile = i + 1 == cue.tracks.size() || cue.tracks[i + 1].file != record.file;
    if (!lastOfFile) t.lengthFrames = cue.tracks[i + 1].index01 - t.startFrames;
    const bool known =
        !plans.empty() && std::all_of(plans[i].pieces.begin(), plans[i].pieces.end(),
                                      [&](const CuePiece& p) { return found[p.file]; });
    if (known) {
      // The whole track, as decode 'SHEET|N' gives it: it may begin in the
      // file before (track 1 and its gap) or go on into the next.
      const CueTrackPlan& plan = plans[i];
      t.pieces = plan.pieces;
      t.file = cue.files[plan.pieces.front().file];
      t.startBlock = plan.pieces.front().start;
      t.blocks = plan.Blocks();
      t.lengthFrames = t.blocks * 75 / facts[plan.pieces.front().file].sampleRate;
    }
    info.tracks.push_back(std::move(t));
  }
  return info;
}

}  // namespace apehost
