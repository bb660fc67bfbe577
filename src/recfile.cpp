// recfile.cpp: the shared part of the record sets: the seams and hooks
// of the engine, the key order of names and the names of a set's files.
#include "recfile.h"

#include "fileio.h"

recfile_read_fn recfile_pread = fio_pread;
std::size_t recfile_runbytes = std::size_t{8} << 20;
recfile_mend_fn recfile_onmend = nullptr;
const char* recfile_badheader = nullptr;

recfile_dupe_fn recfile_ondupes = nullptr;

int recfile_namecmp(const char* a, std::size_t an, const char* b,
                    std::size_t bn) {
  for (std::size_t i = 0;; ++i) {
    int ca = i < an ? static_cast<unsigned char>(a[i]) : 0;
    int cb = i < bn ? static_cast<unsigned char>(b[i]) : 0;
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

recfile_names::recfile_names(const recfile_desc& d, const std::string& p) {
  std::string stem = p + d.stem;
  final[0] = p + d.data;
  temp[0] = stem + ".temp";
  backup[0] = stem + ".undo";
  for (int k = 1; k <= d.nind; ++k) {
    std::string n = std::to_string(k);
    final[k] = p + d.ind[k - 1].file;
    temp[k] = stem + n + ".temp";
    backup[k] = stem + n + ".undo";
  }
  commit = stem + ".commit";
  busy = stem + ".busy";
}

std::vector<std::string> recfile_names::leftovers() const {
  std::vector<std::string> all = {busy, commit};
  for (const std::string& t : temp)
    if (!t.empty()) all.push_back(t);
  return all;
}
