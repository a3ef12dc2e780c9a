add_library(tarn_warnings INTERFACE)
target_compile_options(tarn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wno-missing-field-initializers)
if(TARN_WERROR)
  target_compile_options(tarn_warnings INTERFACE -Werror)
endif()

# Project targets get the warnings; generated code (protoc) does not.
function(tarn_target_defaults target)
  target_link_libraries(${target} PRIVATE tarn_warnings)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
endfunction()

# Clang checks the lock annotations (base/thread_annotations.h); a broken one fails the build
# whatever TARN_WERROR says. The tsa preset is the clang build that runs this check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tarn_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
