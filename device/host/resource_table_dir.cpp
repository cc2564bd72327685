// Where the sm70 build's kernel resource tables are, as configured (GPU_KERNEL_RESOURCES_DIR in
// CMake). A file of its own: the path names the checkout, so this is the one object of the layer
// that differs between two checkouts of the same commit (the others come from the compiler cache).
#include "runtime_state.h"

#ifndef GPU_KERNEL_RESOURCES_DIR
#define GPU_KERNEL_RESOURCES_DIR ""
#endif

namespace gpu::host {

const char* configured_resource_table_dir() { return GPU_KERNEL_RESOURCES_DIR; }

}  // namespace gpu::host
