// The built-in self-tests that the test command runs first.
#ifndef SORVANE_CLI_TEST_CASES_H
#define SORVANE_CLI_TEST_CASES_H

// Runs every case, logging one line per case and a summary; returns the failure count.
unsigned tests_run_all();

#endif
