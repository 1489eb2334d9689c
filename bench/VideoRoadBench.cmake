# The road runs against the render-node simulator of the build's peers folder.
target_compile_definitions(${BENCH_TARGET} PRIVATE ZEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${BENCH_TARGET} zel_render_node_cluster)
