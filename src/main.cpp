#include "tikora.h"

int main(int argc, char** argv) { return tikora_main(argc, argv); }
