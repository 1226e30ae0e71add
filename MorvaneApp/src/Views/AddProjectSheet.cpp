#include "Views/AddProjectSheet.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Platform/Log.h"
#include "Views/AddProjectRequest.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> readBranch(std::filesystem::path folder) {
    co_return checkedOutBranch(folder);
}

struct AddOutcome {
    std::optional<Project> project;
    std::optional<std::string> error;
};

// The branch is read off the main thread, then the store adds the project on it.
asio::awaitable<AddOutcome> addProject(std::shared_ptr<AppStore> store, AddProjectRequest request) {
    std::filesystem::path folder = request.rootPath;
    asio::awaitable<std::string> reading = readBranch(std::move(folder));
    std::string branch =
        co_await asio::co_spawn(store->blockingExecutor(), std::move(reading), asio::use_awaitable);
    GitRef ref(std::move(branch));
    std::optional<Project> project =
        co_await store->addProject(std::move(request.name), std::move(request.rootPath), std::move(ref));
    AddOutcome outcome{project, std::nullopt};
    if (!project) outcome.error = store->lastError();
    co_return outcome;
}

} // namespace

AddProjectSheet::AddProjectSheet(std::shared_ptr<AppStore> store, QWidget* parent)
    : QDialog(parent), store_(std::move(store)) {
    setWindowTitle(QStringLiteral("Add Project"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Add a folder on this computer as a project."), this);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    auto* row = new QHBoxLayout;
    folder_ = new QLineEdit(this);
    folder_->setAccessibleName(QStringLiteral("Folder"));
    folder_->setPlaceholderText(QStringLiteral("/path/to/repository"));
    auto* choose = new QPushButton(QStringLiteral("Choose\u2026"), this);
    connect(choose, &QPushButton::clicked, this, &AddProjectSheet::chooseFolder);
    row->addWidget(folder_, 1);
    row->addWidget(choose);
    form->addRow(QStringLiteral("Folder:"), row);
    name_ = new QLineEdit(this);
    name_->setAccessibleName(QStringLiteral("Project name"));
    name_->setPlaceholderText(QStringLiteral("The folder's name"));
    form->addRow(QStringLiteral("Name:"), name_);
    layout->addLayout(form);

    error_ = new QLabel(this);
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QDialogButtonBox(this);
    add_ = buttons->addButton(QStringLiteral("Add Project"), QDialogButtonBox::AcceptRole);
    add_->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &AddProjectSheet::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(480);
}

AddProjectSheet::~AddProjectSheet() = default;

void AddProjectSheet::chooseFolder() {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Choose a Folder"), folder_->text());
    if (folder.isEmpty()) return;
    folder_->setText(folder);
    error_->hide();
}

void AddProjectSheet::showError(const QString& message) {
    error_->setText(message);
    error_->show();
}

void AddProjectSheet::submit() {
    if (adding_) return;
    auto request = addProjectRequest(folder_->text().toStdString(), name_->text().toStdString());
    if (const auto* problem = std::get_if<std::string>(&request)) {
        showError(QString::fromStdString(*problem));
        Q_EMIT finishedAdding(false);
        return;
    }
    adding_ = true;
    add_->setEnabled(false);
    error_->hide();
    QPointer<AddProjectSheet> self(this);
    std::shared_ptr<AppStore> store = store_;
    asio::co_spawn(store->mainExecutor()->asioExecutor(),
                   addProject(store, std::get<AddProjectRequest>(request)),
                   [self, store](std::exception_ptr failure, AddOutcome outcome) {
                       if (failure) {
                           logDroppedError(LogCategory::store, "Adding a project failed", failure);
                           outcome.error = "The project could not be added.";
                       }
                       if (!self) return;
                       self->adding_ = false;
                       self->add_->setEnabled(true);
                       if (outcome.project) {
                           Q_EMIT self->finishedAdding(true);
                           self->accept();
                           return;
                       }
                       const std::string message = outcome.error.value_or("The project could not be added.");
                       // The sentence shows here, where the user is; the main window's banner
                       // need not repeat it.
                       if (store->lastError() == outcome.error) store->setLastError(std::nullopt);
                       self->showError(QString::fromStdString(message));
                       Q_EMIT self->finishedAdding(false);
                   });
}

} // namespace morvane
