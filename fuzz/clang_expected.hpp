// Force-included into every clang compile. libstdc++ 12 declares std::expected only when
// __cpp_concepts reports C++20's final concepts (202002); clang 16 to 18 implement everything
// <expected> needs (conditionally trivial special members) but still report 201907.
#pragma once
#if defined(__clang__) && __clang_major__ >= 16 && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
