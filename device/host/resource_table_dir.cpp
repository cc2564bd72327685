// Where the sm70 build's kernel resource tables are, as configured (GPU_KERNEL_RESOURCES_DIR in
// CMake). The configure gives the folder relative to the folder of this library, so the object is
// the same bytes in every checkout of a commit (and comes from the compiler cache in all but the
// first); an absolute folder, configured by hand, is taken as it is.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "runtime_state.h"

#ifndef GPU_KERNEL_RESOURCES_DIR
#define GPU_KERNEL_RESOURCES_DIR ""
#endif

namespace gpu::host {

std::string configured_resource_table_dir() {
    const std::string configured = GPU_KERNEL_RESOURCES_DIR;
    if (configured.empty() || configured.front() == '/') return configured;
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&configured_resource_table_dir), &self) == 0 ||
        self.dli_fname == nullptr) {
        return "";
    }
    // Lexically normal, so that messages name the tables' folder plainly (no "host/../sm70").
    return (std::filesystem::path(self.dli_fname).parent_path() / configured).lexically_normal().string();
}

}  // namespace gpu::host
