/* Holds a file open without sharing it, as a spreadsheet holds the CSV it
 * shows, so that another program's open fails with a sharing violation.
 *
 *     hold_file PATH
 *
 * Opens PATH (made when missing) with share mode 0, prints "held" and
 * keeps it until its standard input ends. Exit status 1 when the open
 * fails. */
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: hold_file PATH\n");
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "hold_file: %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}
