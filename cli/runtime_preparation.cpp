#include "runtime_preparation.h"

#include <stdexcept>

namespace quorvel::cli {

core::RuntimeLayout PrepareRuntime(const core::AppPaths& paths, const std::filesystem::path& bundle,
                                   const std::string& version, std::ostream& progress) {
  const std::filesystem::path runtime = paths.Root() / "runtime";
  if (std::filesystem::exists(runtime / "runtime-manifest.json")) return core::RuntimeLayout::Load(runtime);
  throw std::runtime_error("unpacking " + bundle.string() +
                           " is not built yet; unpack it yourself and pass --runtime-dir DIR");
}

}  // namespace quorvel::cli
