// zorv: the desktop download manager.
#include "run.hpp"

int main(int argc, char** argv) { return zorv::cmd::Main(argc, argv); }
