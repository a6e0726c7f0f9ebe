# Generates a C++ source that holds files as byte arrays, so the program
# serves them from memory. Arguments (-D):
#   SOURCE_DIR  the folder the files are in
#   NAMES       their names inside SOURCE_DIR, separated by commas
#   HEADER      the header that declares EmbeddedFile and FUNCTION
#   NAMESPACE   the namespace of FUNCTION
#   FUNCTION    the name of the generated accessor (returns a span of EmbeddedFile)
#   OUTPUT      the source to write
string(REPLACE "," ";" names "${NAMES}")
set(body "")
set(entries "")
set(i 0)
foreach(name ${names})
  set(f ${SOURCE_DIR}/${name})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "embed_files: ${f} is missing (run scripts/setup.sh)")
  endif()
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # The extra 0 keeps empty files legal C++; the size excludes it.
  string(APPEND body "alignas(16) const unsigned char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time by cmake/embed_files.cmake. Do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n${body}}  // namespace\n\nstd::span<const EmbeddedFile> ${FUNCTION}() {\n  static const EmbeddedFile files[] = {\n${entries}  };\n  return files;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
