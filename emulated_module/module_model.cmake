# The portable part of the emulated module: the model, its scenarios, the
# capture run, the grab rule's follower and the seeded stream generator.
# Included by this folder's CMakeLists.txt and by the Windows builds
# (windows/: the stand-in libusb-1.0.dll, and the host-side checker), each
# passing its compiler's warnings in `module_model_warnings`.
add_library(module_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/module_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenarios.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grab_follower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seeded_stream.cpp)
target_include_directories(module_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(module_model PRIVATE ${module_model_warnings})
