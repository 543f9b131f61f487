// A temporary bus directory, named by VHID_DIR while the object lives.
#pragma once

#include <string>

class BusDirectory {
public:
    BusDirectory();
    ~BusDirectory();
    BusDirectory(const BusDirectory&) = delete;
    BusDirectory& operator=(const BusDirectory&) = delete;

    const std::string& path() const { return path_; }

    // The bus disappears and comes back with the variable.
    void unsetVariable() const;
    void setVariable() const;

private:
    std::string path_;
};
