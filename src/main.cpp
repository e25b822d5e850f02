/*
 * Passes the arguments to runMain, whose result becomes the exit status.
 */
#include "shell.h"

int main(int argc, char** argv) { return zelvar::runMain(argc, argv); }
