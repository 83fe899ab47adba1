// A library that the test program loads and frees while it runs.
extern "C" __declspec(dllexport) int ImageE2eAnswer(int x) { return x * 6; }
