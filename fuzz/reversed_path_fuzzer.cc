// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the copy's naming: whatever the path text, the copy
// stays in the source's directory, under a different file name made of the
// source's stem, "_reversed" and the source's extension.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reversal/reversed_path.h"

namespace {

void check(bool property) {
  if (!property) std::abort();
}

// The directory part, with trailing "/" folded unless it is all slashes.
std::string_view folded_directory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view directory = path.substr(0, slash + 1);
  const size_t kept = directory.find_last_not_of('/');
  return kept == std::string_view::npos ? directory : directory.substr(0, kept + 1);
}

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::string copy = ondrel::make_reversed_file_path(source);
  const std::string_view copy_name = file_name(copy);
  const std::string_view source_name = file_name(source);

  check(copy_name != source_name);

  const std::string_view directory = folded_directory(source);
  check(copy.starts_with(directory));
  const bool joined_by_slash = !directory.empty() && !directory.ends_with('/');
  check(copy.size() == directory.size() + joined_by_slash + copy_name.size());

  // stem + "_reversed" + extension, where stem + extension is the source's
  // name and the extension is empty or starts at its last dot (which has
  // something other than dots before it).
  check(copy_name.size() == source_name.size() + 9);
  const size_t dot = source_name.rfind('.');
  const bool has_extension =
      dot != std::string_view::npos &&
      source_name.substr(0, dot).find_first_not_of('.') != std::string_view::npos;
  const size_t stem_size = has_extension ? dot : source_name.size();
  check(copy_name.substr(0, stem_size) == source_name.substr(0, stem_size));
  check(copy_name.substr(stem_size, 9) == "_reversed");
  check(copy_name.substr(stem_size + 9) == source_name.substr(stem_size));
  return 0;
}
