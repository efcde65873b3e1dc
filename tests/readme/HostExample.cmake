# The README's "A small host" must be examples/hello/main.cpp word for word: the build compiles that file,
# so the text hosts copy cannot fall behind the API.
# cmake -DREADME=<README.md> -DEXAMPLE=<examples/hello/main.cpp> -P HostExample.cmake
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)

set(heading "## A small host")
string(FIND "${readme}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README has no section \"${heading}\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
set(fence_open "```cpp\n")
string(FIND "${section}" "${fence_open}" open)
if(open EQUAL -1)
  message(FATAL_ERROR "README section \"${heading}\" has no C++ block")
endif()
string(LENGTH "${fence_open}" skip)
math(EXPR open "${open} + ${skip}")
string(SUBSTRING "${section}" ${open} -1 section)
string(FIND "${section}" "```" close)
string(SUBSTRING "${section}" 0 ${close} block)

if(NOT block STREQUAL example)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme-host.cpp" "${block}")
  message(FATAL_ERROR "README's small host differs from ${EXAMPLE}; compare with "
                      "${CMAKE_CURRENT_BINARY_DIR}/readme-host.cpp")
endif()
