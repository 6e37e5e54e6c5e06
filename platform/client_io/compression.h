#pragma once
// Compression methods of chunk images and their names.
enum Compression_Method {
  COMPR_NONE = 0,
  COMPR_AUTO = 1,  // the pool decides (zstd here)
  COMPR_LZOP = 2,  // accepted in options; images are written with zstd
  COMPR_ZSTD = 3,
  COMPR_MAX = 4
};

// The method of a name ("none", "auto", "lzop", "zstd", any letter case) given as text and
// length (a negative length: up to the NUL); 0 (COMPR_NONE) for null or an unknown name.
int compression_name_to_value(const char* name, int length);

// The name of a method; "none" for values out of range.
const char* compression_value_to_name(Compression_Method method);

// The suffix of a chunk image's file name: ".img" for uncompressed images, ".zst" for the
// others (out-of-range values are taken as uncompressed).
const char* compression_value_to_suffix(Compression_Method method);
