// Stands in for the crash reporter: appends its arguments, one line per start, to the file
// named by RQ_REPORTER_RECORD.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* record = std::getenv("RQ_REPORTER_RECORD");
  if (!record) return 1;
  std::FILE* f = std::fopen(record, "a");
  if (!f) return 1;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s%s", i ? "\t" : "", argv[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}
