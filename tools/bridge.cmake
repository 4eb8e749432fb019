# SPDX-License-Identifier: MIT
# The bridge subcommand, on libmosquitto. Its payload and topic pieces are a
# library of their own, so that the tests take them as the tool does.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)

add_library(zorv_bridge_core STATIC bridge_topics.cpp bridge_payloads.cpp bridge_devices.cpp
  common.cpp)
target_include_directories(zorv_bridge_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zorv_bridge_core PUBLIC zorv)

target_sources(zorv_tool PRIVATE bridge.cpp bridge_mqtt.cpp bridge_topics.cpp bridge_payloads.cpp
  bridge_devices.cpp)
target_link_libraries(zorv_tool PRIVATE PkgConfig::MOSQUITTO)
