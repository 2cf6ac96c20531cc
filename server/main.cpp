#include <iostream>

// Placeholder entry point until the application loop lands: it only reports the version.
int main() {
    std::cout << "MORVIK WebServer " << MORVIK_VERSION_TEXT << std::endl;
    return 0;
}
