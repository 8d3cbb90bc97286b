// PCM files: the reader (PcmReader.h) and the writer (PcmWriter.h) with what
// they share (PcmFormat.h), for callers of both.
#pragma once

#include "host/apehost/PcmFormat.h"
#include "host/apehost/PcmReader.h"
#include "host/apehost/PcmWriter.h"
