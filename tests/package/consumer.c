/* A C program built against the installed library through pkg-config.
 * Reads the model and the power of the unit on the port given as argument;
 * exit status 0 when they are what the simulated unit reports. */
#include <opm/opm.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    char model[32] = {0};
    double power;
    int ok;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    if (openMonitor(argv[1]) != 1 || !isOpen(argv[1])) {
        char error[256] = {0};
        getLastError(argv[1], error, (int)sizeof error - 1);
        fprintf(stderr, "cannot open %s: %s\n", argv[1], error);
        return 1;
    }
    getModel(argv[1], model, (int)sizeof model - 1);
    power = getPower(argv[1]);
    printf("model %s, power %.2f\n", model, power);
    ok = strcmp(model, "AB14 10XY") == 0 && power == -30.85;
    return closeMonitor(argv[1]) == 1 && ok ? 0 : 1;
}
