#include "qngadget/GadgetTasks.h"

GadgetTasks::GadgetTasks() : thread(&GadgetTasks::run, this)
{
}

GadgetTasks::~GadgetTasks()
{
    stop();
}

void GadgetTasks::post(std::function<void()> task)
{
    queue.push(std::move(task));
}

void GadgetTasks::stop()
{
    if (!thread.joinable())
        return;
    queue.close();
    thread.join();
}

void GadgetTasks::run()
{
    while (std::optional<std::function<void()>> task = queue.take())
        (*task)();
}
