/*
 * Hands the command line unchanged to run_catalog and exits with whatever status it returns.
 */
#include "app/catalog.h"

int main(int argc, char** argv) { return run_catalog(argc, argv); }
