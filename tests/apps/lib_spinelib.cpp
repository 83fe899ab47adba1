// A library that the spine test program loads and frees while it runs.
extern "C" __declspec(dllexport) int SpineLibAnswer() { return 42; }
