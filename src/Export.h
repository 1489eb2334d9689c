#pragma once
// Marks what the ZelMedia shared library exports; everything else is hidden.
#define ZELMEDIA_EXPORT __attribute__((visibility("default")))
