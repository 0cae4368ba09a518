# The version string kept in the program file ($VER: Tikora <version> (<dd.mm.yyyy>)). The
# version is the project version; the date is the source's (TikoraSourceDate.cmake: the last
# commit's, or SOURCE_DATE_EPOCH's when that is set), so that a rebuild reproduces the file.
string(TIMESTAMP TIKORA_VERSION_DATE "%d.%m.%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/src/version.h.in
               ${PROJECT_BINARY_DIR}/generated/tikora_version.h @ONLY)
target_sources(tikora PRIVATE ${PROJECT_SOURCE_DIR}/src/version.cpp)
target_include_directories(tikora PRIVATE ${PROJECT_BINARY_DIR}/generated)

# `retain` keeps the string through the linker's garbage collection where the assembler can
# mark a section so; a toolchain without that support (AROS's) warns that it ignores it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-Werror=attributes")
check_cxx_source_compiles("__attribute__((used, retain)) const char kept[] = \"x\"; int main() {}"
                          TIKORA_HAVE_RETAIN)
unset(CMAKE_REQUIRED_FLAGS)
if(TIKORA_HAVE_RETAIN)
  target_compile_definitions(tikora PRIVATE TIKORA_HAVE_RETAIN)
endif()
