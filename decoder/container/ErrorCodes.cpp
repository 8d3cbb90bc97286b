/*
 * Maps each result code to a fixed English phrase. The strings are literals, so callers may keep
 * the pointer and must not free it. The switch has no default, which lets compilers warn when a
 * new code lacks a text.
 */
#include "decoder/container/Conventions.h"

namespace ape {

const char* ErrorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::Ok: return "success";
    case ErrorCode::Failed: return "operation failed";
    case ErrorCode::InvalidParameter: return "invalid parameter";
    case ErrorCode::ReadFailed: return "read failed";
    case ErrorCode::WriteFailed: return "write failed";
    case ErrorCode::InvalidInput: return "not a readable APE stream";
    case ErrorCode::FrameCorrupt: return "damaged frame";
    case ErrorCode::LegacySetupFailed: return "legacy decoder setup failed";
    case ErrorCode::UnsupportedFormat: return "unsupported audio format";
    case ErrorCode::UnsupportedLevel: return "unsupported compression level";
    case ErrorCode::OutOfMemory: return "out of memory";
    case ErrorCode::BadSetup: return "bad reader setup";
  }
  // Reached by integers cast to ErrorCode without matching an enumerator.
  return "unknown error";
}

}  // namespace ape
