#include "library.hpp"

#include <dlfcn.h>

#include <utility>

Library openLibrary(const char* soname, std::string what) {
    Library lib;
    lib.what = std::move(what);
    // RTLD_LOCAL: its symbols serve only the calls made through libraryFunction.
    lib.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) lib.unavailable = Error(fmt::format("{} cannot be loaded: {}", lib.what, dlerror()));
    return lib;
}

void* libraryFunction(Library& lib, const char* name) {
    if (lib.unavailable) return nullptr;
    void* address = dlsym(lib.handle, name);
    if (!address) lib.unavailable = Error(fmt::format("{}: no function {}", lib.what, name));
    return address;
}

void closeLibrary(Library& lib) {
    if (lib.handle) dlclose(lib.handle);
    lib.handle = nullptr;
    lib.unavailable = Error(fmt::format("{} is not loaded", lib.what));
}
