/*
 * Keeps files in a sorted map from full path to content and answers lookups relative to a prefix.
 * The map is filled once, from a static table or from strings the tree takes over, and is then
 * shared by the trees that sub() derives. Lookups put the prefix in front of the given path as it
 * stands, without cleaning it.
 */
#include "core/embed.h"

namespace vel::core {

FileTree::FileTree(const EmbeddedFile* table) {
  auto files = std::make_shared<std::map<std::string, Entry>>();
  // The table ends at the first entry with a null path; a null table gives an empty tree.
  for (const EmbeddedFile* f = table; f && f->path; ++f) {
    (*files)[f->path] = Entry{std::string_view(reinterpret_cast<const char*>(f->begin),
                                               static_cast<size_t>(f->end - f->begin)),
                              f->sha256 ? std::string_view(f->sha256) : std::string_view()};
  }
  files_ = std::move(files);
}

FileTree FileTree::fromMap(std::map<std::string, std::string> contents) {
  FileTree t;
  // The entries hold views into these strings, so owned_ must live as long as files_; copies of
  // the tree share both.
  auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(contents));
  auto files = std::make_shared<std::map<std::string, Entry>>();
  for (const auto& [k, v] : *owned) (*files)[k] = Entry{v, {}};
  t.owned_ = std::move(owned);
  t.files_ = std::move(files);
  return t;
}

std::optional<std::string_view> FileTree::read(std::string_view path) const {
  if (!files_) return std::nullopt;
  auto it = files_->find(prefix_ + std::string(path));
  if (it == files_->end()) return std::nullopt;
  return it->second.content;
}

std::optional<std::string_view> FileTree::digest(std::string_view path) const {
  if (!files_) return std::nullopt;
  auto it = files_->find(prefix_ + std::string(path));
  if (it == files_->end() || it->second.sha256.empty()) return std::nullopt;
  return it->second.sha256;
}

bool FileTree::isDir(std::string_view path) const {
  if (!files_) return false;
  std::string dir = prefix_ + std::string(path);
  // The slash keeps "doc" from matching "docs/a": the search is for "doc/", and the first key not
  // below it must start with it.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  auto it = files_->lower_bound(dir);
  return it != files_->end() && it->first.starts_with(dir);
}

FileTree FileTree::sub(std::string_view dir) const {
  FileTree t = *this;
  t.prefix_ = prefix_ + std::string(dir);
  if (!t.prefix_.empty() && t.prefix_.back() != '/') t.prefix_ += '/';
  return t;
}

std::vector<std::string> FileTree::list() const {
  std::vector<std::string> out;
  if (!files_) return out;
  for (auto it = files_->lower_bound(prefix_); it != files_->end(); ++it) {
    // Keys with a common prefix are neighbours in sorted order, so the first mismatch ends the
    // listing.
    if (!it->first.starts_with(prefix_)) break;
    out.push_back(it->first.substr(prefix_.size()));
  }
  return out;
}

}  // namespace vel::core
