# SPDX-License-Identifier: MIT
# The bridge: bus to broker, bus to subscriber and site to site, beside the
# same message to a plain bus member. Needs the tool and the tests' broker
# support.
if(TARGET zorv_tool AND TARGET zorv_mqtt_support)
  add_executable(zorv_bench_bridge bridge_bench.cpp)
  target_include_directories(zorv_bench_bridge PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(zorv_bench_bridge PRIVATE zorv zorv_mqtt_support PkgConfig::JSONC
    benchmark::benchmark)
  target_compile_definitions(zorv_bench_bridge PRIVATE ZORV_TOOL="$<TARGET_FILE:zorv_tool>")
  add_dependencies(zorv_bench_bridge zorv_tool)
endif()
