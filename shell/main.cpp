#include "singleinstance/SingleApplication.h"
int main(int argc, char **argv)
{
    SingleApplication app(argc, argv, false, 1, 1000);
    return app.exec();
}
