#ifndef ZIPCATALOG_APP_CATALOG_H_
#define ZIPCATALOG_APP_CATALOG_H_

// Runs zipcatalog with the process's arguments and returns its exit status.
int run_catalog(int argc, char** argv);

#endif  // ZIPCATALOG_APP_CATALOG_H_
