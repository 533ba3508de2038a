#pragma once
// libcurl as the HTTP client uses it: the library's functions, bound when the first Use loads
// it (see Use in http.hpp). For the HTTP client's own sources only.

#include <curl/curl.h>

#include "library.hpp"

namespace http {

struct Curl {
    Library library;
    bool initialised = false;  // curl_global_init succeeded: curl_global_cleanup is owed
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_cleanup) global_cleanup = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
};

// The loaded library, for a caller that holds a Use: it was loaded (under the mutex) before
// that Use was counted and stays until the count returns to zero.
const Curl& curl();

}  // namespace http
