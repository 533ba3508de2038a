#pragma once
// Shared libraries loaded when first needed instead of linked: for the large ones an agent uses
// only for a rare task (an HTTP transfer, a deployment's archive), whose pages, relocations,
// initialisers and dependencies would otherwise cost every agent memory from its start.

#include <string>

#include "error.hpp"

struct Library {
    std::string what;    // for error texts: "HTTP client library"
    void* handle = nullptr;
    Error unavailable;   // why it cannot be used: not loaded, or the first function missing
};

// Loads soname ("libcurl.so.4") with its dependencies, until closeLibrary.
Library openLibrary(const char* soname, std::string what);

// Releases what openLibrary loaded: the library and those of its dependencies nothing else
// uses leave the process, unless marked to stay (NODELETE). Every pointer into it (functions,
// callbacks, data it returned) must be gone before. lib is then unavailable.
void closeLibrary(Library& lib);

// The address of the function called name; nullptr, with lib.unavailable set, when the library
// is unavailable or lacks it.
void* libraryFunction(Library& lib, const char* name);

// Sets into to the library's function called name (nullptr when missing, see libraryFunction).
template <typename Function>
void bindFunction(Library& lib, Function& into, const char* name) {
    into = reinterpret_cast<Function>(libraryFunction(lib, name));
}
