#pragma once

#include <QString>
#include <memory>

class InsurerIndex;

// Hands the index that the data refresh builds on its worker thread for the
// rows it writes to the suggestion model of the same store file, so that no
// keystroke reads and folds the whole table on the window's thread. An offer
// waits until a model takes it, or until the next offer for that file.
namespace IndexHandOver {

// Offers `index`, read from `storeFile` once its rows were written, replacing
// an earlier offer for that file. Any thread.
void offer(const QString &storeFile, std::shared_ptr<const InsurerIndex> index);
// Takes the index offered for `storeFile`, if any: the caller checks its stamp
// against the store's.
std::shared_ptr<const InsurerIndex> take(const QString &storeFile);

} // namespace IndexHandOver
