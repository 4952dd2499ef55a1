#pragma once

#include <span>
#include <string_view>

/// The dashboard's files, compiled into the program by the build (the CMake
/// function `kestle_embed_files` turns a folder into a library that defines
/// `EmbeddedUi`). Nothing is read from disk at run time.
namespace kestle::api {

/// One embedded file: its path relative to the embedded folder ("index.html",
/// "assets/index-1a2b.js") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

/// A read-only tree of embedded files. Folders exist only as prefixes of file
/// paths. The storage is static: views into it stay valid for the whole run.
struct EmbeddedTree {
  /// False when the folder did not exist (or held no file) at build time.
  bool present = false;
  /// The files in ascending byte order of their paths.
  std::span<const EmbeddedFile> files;

  /// The file at `path` (no leading "/"), or null.
  const EmbeddedFile* File(std::string_view path) const;
  /// Whether `path` (no leading or trailing "/") is a folder: some file lies below it.
  bool IsFolder(std::string_view path) const;
};

/// The tree embedded into this program. Defined by the generated library that
/// the executable links (`kestle_embed_files`), not by kestle_api itself.
const EmbeddedTree& EmbeddedUi();

}  // namespace kestle::api
