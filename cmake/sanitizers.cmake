# Sanitizer build types: Asan and Tsan.
