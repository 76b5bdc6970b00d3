/* A client process for the code identity tests: announces with one byte on
   standard output that it runs, then lives until its standard input closes. */

#include <unistd.h>

int main(void)
{
    char byte = 'R';
    if (write(STDOUT_FILENO, &byte, 1) != 1) {
        return 1;
    }
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
