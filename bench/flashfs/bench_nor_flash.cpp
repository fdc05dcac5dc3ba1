// The NOR test flash that the file manager benchmarks run on, built into the benchmark executable.
#include "flashfs/support/nor_flash.cpp"
