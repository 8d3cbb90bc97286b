// The texts of the public result codes, and the mapping from the library's
// own codes. Header-only, so that both public libraries carry their own copy
// without one exporting it to the other.
#pragma once

#include "decoder/container/Conventions.h"
#include "include/apeerror.h"

namespace ape::api {

inline const char* ErrorText(int code) {
  switch (code) {
    case APE_OK:
      return "success";
    case APE_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case APE_ERROR_IO:
      return "input/output error";
    case APE_ERROR_FORMAT:
      return "not a valid APE stream";
    case APE_ERROR_UNSUPPORTED:
      return "unsupported stream or format";
    case APE_ERROR_NO_MEMORY:
      return "out of memory";
    case APE_ERROR_TOO_LARGE:
      return "stream too large";
    case APE_ERROR_DECODE:
      return "decoding failed";
    case APE_ERROR_WRITE:
      return "write failed";
    case APE_ERROR_STATE:
      return "call out of order or after a failure";
    default:
      return "unknown error";
  }
}

inline int PublicCode(ErrorCode code) {
  switch (code) {
    case ErrorCode::Ok:
      return APE_OK;
    case ErrorCode::InvalidParameter:
      return APE_ERROR_INVALID_ARGUMENT;
    case ErrorCode::ReadFailed:
      return APE_ERROR_IO;
    case ErrorCode::WriteFailed:
      return APE_ERROR_WRITE;
    case ErrorCode::InvalidInput:
      return APE_ERROR_FORMAT;
    case ErrorCode::UnsupportedFormat:
    case ErrorCode::UnsupportedLevel:
      return APE_ERROR_UNSUPPORTED;
    case ErrorCode::OutOfMemory:
      return APE_ERROR_NO_MEMORY;
    default:
      return APE_ERROR_DECODE;
  }
}

}  // namespace ape::api
