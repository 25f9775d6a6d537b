# Writes the PEM bundle IN as a C++ string constant into OUT.
file(READ ${IN} pem)
string(FIND "${pem}" ")PEM\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the bundle holds the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nnamespace kestrum::net {\nextern const char* const kBuiltinRootsPem;\nconst char* const kBuiltinRootsPem = R\"PEM(${pem})PEM\";\n}  // namespace kestrum::net\n")
