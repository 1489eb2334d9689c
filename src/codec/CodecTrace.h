#pragma once
#include "moxcore/trace/Trace.h"

// The engines' traces start with the class and method that speak
// ("Codec::EncodeStart() Invalid resolution 1920x1080"), so that a trace reader
// finds the site; `method` is a string literal such as "Codec::EncodeStart".
#define ZEL_CODEC_METHOD_TRACE(category, level, method, expr) \
  MOX_TRACE(category, level, method "() " << expr)
