// LeakSanitizer: fontconfig keeps its font cache until the process ends (the stand-in's text
// drawing loads it once); that is no leak of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
