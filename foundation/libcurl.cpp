// Loading and unloading libcurl around its uses.

#include "libcurl.hpp"

#include <mutex>

#include "http.hpp"

namespace http {
namespace {

// libcurl is loaded for the requests, not at start, and unloaded when the last Use ends: it
// brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) whose relocated pages and
// initialisers would cost every agent that links it memory whether it makes a request or not,
// and most make one rarely.
constexpr const char* curlLibrary = "libcurl.so.4";

Curl loadCurl() {
    Curl c{openLibrary(curlLibrary, "HTTP client library")};
    Library& lib = c.library;
    bindFunction(lib, c.global_init, "curl_global_init");
    bindFunction(lib, c.global_cleanup, "curl_global_cleanup");
    bindFunction(lib, c.easy_init, "curl_easy_init");
    bindFunction(lib, c.easy_cleanup, "curl_easy_cleanup");
    bindFunction(lib, c.easy_setopt, "curl_easy_setopt");
    bindFunction(lib, c.easy_getinfo, "curl_easy_getinfo");
    bindFunction(lib, c.easy_perform, "curl_easy_perform");
    bindFunction(lib, c.easy_strerror, "curl_easy_strerror");
    bindFunction(lib, c.slist_append, "curl_slist_append");
    bindFunction(lib, c.slist_free_all, "curl_slist_free_all");
    bindFunction(lib, c.url, "curl_url");
    bindFunction(lib, c.url_cleanup, "curl_url_cleanup");
    bindFunction(lib, c.url_set, "curl_url_set");
    bindFunction(lib, c.url_get, "curl_url_get");
    bindFunction(lib, c.url_strerror, "curl_url_strerror");
    bindFunction(lib, c.free, "curl_free");
    if (!lib.unavailable) {
        c.initialised = c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!c.initialised) lib.unavailable = Error(fmt::format("{} {} failed to initialise", lib.what, curlLibrary));
    }
    return c;
}

// Every transfer's handle has been cleaned up by now (each lives within a Use), and the
// threaded resolver joins its thread in the cleanup, so nothing runs in the library or points
// into it any more.
void unloadCurl(Curl& c) {
    if (c.initialised) c.global_cleanup();
    closeLibrary(c.library);
    c = Curl{};
}

struct Loader {
    std::mutex mutex;  // held while the library is loaded or unloaded and while users changes
    int users = 0;     // the Uses alive
    Curl curl;         // loaded while users > 0
};

// Never destroyed: a Use on another thread may end after main's statics.
Loader& loader() {
    static auto* const loaded = new Loader;
    return *loaded;
}

}  // namespace

const Curl& curl() {
    return loader().curl;
}

Use::Use() {
    Loader& l = loader();
    const std::lock_guard lock(l.mutex);
    if (l.users++ == 0) l.curl = loadCurl();
}

Use::~Use() {
    Loader& l = loader();
    const std::lock_guard lock(l.mutex);
    if (--l.users == 0) unloadCurl(l.curl);
}

Error Use::unavailable() const {
    return curl().library.unavailable;
}

}  // namespace http
