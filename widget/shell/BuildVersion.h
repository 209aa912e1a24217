#pragma once

// The widget's version, four numbers such as "2.0.0.1", given at build time
// (VORMELPERLANE_VERSION). Only the generated BuildVersion.cpp names it.
namespace BuildVersion {

extern const char number[];

} // namespace BuildVersion
