/* Result codes shared by libapedecode and libapecompress: 0 for success, a
 * negative code otherwise. The numbers are part of the interface and never
 * change meaning. C99, usable from C++. */
#ifndef APEERROR_H
#define APEERROR_H

#if defined(__GNUC__)
#define APE_API __attribute__((visibility("default")))
#else
#define APE_API
#endif

enum {
  APE_OK = 0,
  APE_ERROR_INVALID_ARGUMENT = -1, /* a null pointer, a value out of range */
  APE_ERROR_IO = -2,               /* the file or callbacks could not be read */
  APE_ERROR_FORMAT = -3,           /* not an APE stream, or its header is invalid */
  APE_ERROR_UNSUPPORTED = -4,      /* a stream or format this library cannot handle */
  APE_ERROR_NO_MEMORY = -5,
  APE_ERROR_TOO_LARGE = -6, /* a stream larger than the library can address */
  APE_ERROR_DECODE = -7,    /* decoding failed (damaged frames are no failure) */
  APE_ERROR_WRITE = -8,     /* the output could not be written */
  APE_ERROR_STATE = -9      /* a call out of order, or after a failure */
};

#endif /* APEERROR_H */
