# SPDX-License-Identifier: MIT
# The bridge: its payload checks alone, then the real tool against a real
# mosquitto broker on the private bus.
zorv_add_test(test_bridge_payloads tool/test_bridge_payloads.cpp)
target_link_libraries(test_bridge_payloads PRIVATE zorv_bridge_core)
target_compile_definitions(test_bridge_payloads PRIVATE
  ZORV_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus/jsontestsuite")

# The broker, MQTT client and child processes, for the benchmark too.
add_library(zorv_mqtt_support STATIC support/mqtt_support.cpp)
target_include_directories(zorv_mqtt_support PUBLIC support)
target_link_libraries(zorv_mqtt_support PUBLIC PkgConfig::MOSQUITTO)

zorv_add_test(test_bridge tool/test_bridge.cpp tool/bridge_harness.cpp)
target_link_libraries(test_bridge PRIVATE zorv_mqtt_support)
target_compile_definitions(test_bridge PRIVATE ZORV_TOOL="${ZORV_TOOL_COMMAND}"
  ZORV_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus/jsontestsuite")
add_dependencies(test_bridge zorv_tool)
