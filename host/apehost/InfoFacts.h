// What `apehost info` shows, gathered apart from its rendering as a table or
// as JSON: an APE file's stream facts, tags, damage and embedded sheet, and
// a cue sheet's disc and tracks with the windows its images give them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeRun.h"

namespace apehost {

struct InfoRequest {
  std::string charset;  // of text that is not UTF-8; empty: guessed
  bool verify = false;
  int threads = 0;  // for verify; 0: one per core
};

struct TagItem {
  std::string name;
  std::string text;  // UTF-8, for the table
  bool asBase64 = false;
  std::string bytes;  // the stored value, for base64
  bool binary = false;
};

struct TagList {
  const char* kind = "none";
  std::vector<TagItem> items;
};

struct Verified {
  bool ok = true;
  std::string error;
  std::vector<int32_t> frames;  // damaged, the missing ones of a cut file left out
  std::string truncated;        // what a cut file misses, said once
};

struct CueInfo;

struct ApeInfo {
  std::string error;                       // set: nothing else is known
  std::unique_ptr<ape::ApeSource> source;  // open while the facts are shown
  const ape::SourceFacts& Facts() const { return source->Facts(); }
  TagList tags;
  int32_t tagBytes = 0;
  Truncation cut;
  bool verify = false;
  Verified verified;
  std::string truncated;  // what the file misses, said once; empty when whole
  CueImage embedded;      // a sheet in the tag (no tracks when none)
  int code = 0;           // the exit status the file gives
};

struct CueTrackInfo {
  int number = 0;
  std::string title, performer, file;
  int64_t startFrames = 0, lengthFrames = -1;  // lengthFrames -1: unknown
  int64_t startBlock = -1, blocks = -1;        // -1: unknown
  std::vector<CuePiece> pieces;                // where decode and split take it from
};

struct CueInfo {
  std::string error;  // set: the sheet could not be read
  bool embedded = false;
  std::string performer, title;
  std::vector<std::string> files, notes;
  std::vector<CueFileFacts> facts;  // each file's, where it could be read
  bool haveImages = true;
  std::string imageError;
  std::vector<std::string> cut;  // what the cut images miss, each said once
  std::vector<CueTrackInfo> tracks;
};

ApeInfo GatherApeInfo(const std::string& path, const InfoRequest& request);
// sheet: one already read (an APE file's own), else path is read.
CueInfo GatherCueInfo(const std::string& path, const InfoRequest& request, const CueImage* sheet);

}  // namespace apehost
