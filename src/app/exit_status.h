#ifndef ZIPCATALOG_APP_EXIT_STATUS_H_
#define ZIPCATALOG_APP_EXIT_STATUS_H_

// The process exit statuses, documented in the README.
constexpr int kExitCatalogued = 0;  // every entry of the tree is in the archive
constexpr int kExitSkipped = 1;     // the archive is complete, but left things out
constexpr int kExitFailed = 2;      // bad usage, or the archive cannot be trusted

#endif  // ZIPCATALOG_APP_EXIT_STATUS_H_
