# SPDX-License-Identifier: MIT
# The addon over the installed libzorv (pkg-config zorv), or over a build
# tree of it (ZORV_INCLUDE_DIR and ZORV_LIBRARY_DIR): gyp-config.js says
# where. build-addon.js runs node-gyp against the headers of the Node.js
# that runs it, so nothing is downloaded.
{
  "targets": [
    {
      "target_name": "zorv",
      "sources": [
        "src/addon.cpp",
        "src/bus.cpp",
        "src/convert.cpp",
        "src/device.cpp",
        "src/errors.cpp"
      ],
      "include_dirs": ["<!@(node gyp-config.js include)"],
      "libraries": ["<!@(node gyp-config.js libs)"],
      "defines": ["NAPI_VERSION=8", "NAPI_CPP_EXCEPTIONS"],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-std=gnu++17"],
      "cflags_cc": [
        "<!@(node gyp-config.js cflags)",
        "-std=c++20",
        "-fexceptions",
        "-Wall",
        "-Wextra",
        "-Wpedantic",
        "-Wshadow",
        "-Wconversion",
        "-Wno-sign-conversion"
      ]
    }
  ]
}
