// Tool entry. Start-up, image callbacks and the end of the run.
#include "zov_client.h"
#include "zov_image.h"

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  if (ZOV_Init(argc, argv)) return -1;
  ZOV_StartProgramProbed();
  return 0;
}
