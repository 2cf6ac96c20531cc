#pragma once
// The console and browser layer of the platform (POSIX terminals and the desktop's URL opener).

#include <string>

// True when the terminal belongs to this process alone: the process leads its own session and that
// session owns the controlling terminal, as when a terminal window was opened just for the server.
// Started from a shell, the shell leads the session, so the answer is false; without any terminal it
// is false as well.
bool isConsoleOwner();

// A terminal window cannot be hidden from inside a POSIX process, so hiding is a remembered request:
// the console counts as visible while standard output is a terminal and no hide request stands.
void hideConsole();
void showConsole();
bool isConsoleVisible();

// Opens the URL in the desktop's browser through xdg-open, without a shell and without waiting for it.
// A missing xdg-open is harmless.
void openBrowser(std::string url);
