#include "settings/provider_page.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>

#include "base/task.h"
#include "connections/provider_coordinator.h"
#include "localization/l10n.h"
#include "settings/settings_controls.h"
#include "settings/usage_section_model.h"

namespace glossweave {
namespace {

QString localized(const char* key) {
  return qt(L10n::string(key));
}

QString serviceName(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::chatGPT:
      return QStringLiteral("ChatGPT");
    case ProviderKind::openRouter:
      return QStringLiteral("OpenRouter");
    case ProviderKind::ollamaCloud:
      return QStringLiteral("Ollama Cloud");
  }
  return {};
}

QWidget* busyIndicator() {
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(16, 16);
  return bar;
}

QPushButton* linkButton(const QString& title, int pixelSize = 0) {
  auto* button = new QPushButton(title);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; text-align: left;%1 }")
          .arg(pixelSize ? QStringLiteral(" font-size: %1px;").arg(pixelSize) : QString()));
  return button;
}

}  // namespace

// --- model pop-up ---

ModelComboBox::ModelComboBox(QWidget* parent) : ComboBox(parent) {
  setObjectName(QStringLiteral("Glossweave.ProviderModelPicker"));
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(12);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ModelComboBox::rebuild(const std::string& placeholder, const std::vector<std::string>& titles) {
  ++rebuilds_;
  const QSignalBlocker blocker(this);
  clear();
  addItem(qt(placeholder));
  if (auto* items = qobject_cast<QStandardItemModel*>(model())) items->item(0)->setEnabled(false);
  for (const std::string& title : titles) addItem(qt(title));
}

void ModelComboBox::setSelectedTitle(const std::string& title) {
  setToolTip(qt(title));
  setAccessibleDescription(qt(title));
}

void ModelComboBox::showPopup() {
  picker_.menuWillOpen();
  ComboBox::showPopup();
}

void ModelComboBox::hidePopup() {
  QComboBox::hidePopup();
  picker_.menuDidClose();
  // Applied on the next turn, after the control has reported the chosen item.
  QTimer::singleShot(0, this, [this] { picker_.apply(); });
}

// --- page ---

ProviderPage::ProviderPage(Executor& executor, ProviderCoordinator& providers, SettingsCoordinator& settings,
                           SettingsActions actions, QWidget* parent)
    : SettingsPageView(parent),
      executor_(executor),
      providers_(providers),
      settings_(settings),
      actions_(std::move(actions)) {
  rebuildNow();
}

ProviderPage::~ProviderPage() {
  draft_.clear();
}

void ProviderPage::setShowsKeyEntry(bool shows) {
  showsKeyEntry_ = shows;
  rebuildNow();
}

void ProviderPage::setShowsUsage(bool shows) {
  const bool was = showsUsage_;
  showsUsage_ = shows;
  if (kind_ && usageExpansionFetchesRecent(*kind_, was, shows)) {
    spawn(executor_, providers_.refreshUsage(*kind_, true));
  }
  rebuildNow();
}

void ProviderPage::resetForKind(ProviderKind kind) {
  // A new provider view: the draft, the key disclosure and the usage details start afresh.
  kind_ = kind;
  draft_.clear();
  showsKeyEntry_ = false;
  showsUsage_ = false;
  const ProviderConnection& connection = providers_.connections().connection(kind);
  clearing_.emplace(KeyDraftClearing::Connection{connection.isConnecting(),
                                                 connection.errorMessage().has_value(), connection.epoch()},
                    settings_.isVisible());
  delete keyField_;
  keyField_ = new MaskedKeyField(draft_, localized("connection.api_key"), this);
  keep(keyField_);
  connect(keyField_, &MaskedKeyField::submitted, this, &ProviderPage::submitKey);
  connect(keyField_, &MaskedKeyField::edited, this, [this] { rebuildNow(); });
  delete modelBox_;
  modelBox_ = new ModelComboBox(this);
  modelBox_->setAccessibleName(localized("provider.model_accessibility"));
  keep(modelBox_);
  connect(modelBox_, &QComboBox::activated, this, [this](int) {
    const std::optional<ModelReference> reference = modelBox_->picker().selected();
    if (!reference || !kind_) return;
    const ProviderConnection& connection = providers_.connections().connection(*kind_);
    const std::shared_ptr<ProviderRuntime> runtime = providers_.registry().runtime(*kind_);
    ModelSectionInput input;
    input.spendingPolicy = connection.spendingPolicy();
    if (runtime)
      input.catalog = ModelCatalogInput{runtime->catalog().models(), false, true, false, std::nullopt};
    if (const std::optional<ModelDescriptor> model = chosenModel(input, *reference)) {
      providers_.connections().setModel(*model, *kind_);
    }
  });
}

void ProviderPage::submitKey() {
  if (!kind_) return;
  providers_.connectKey(draft_.text(), *kind_);
}

void ProviderPage::build(QVBoxLayout* layout) {
  watch(settings_);
  const ProviderKind kind = settings_.provider();
  if (kind != kind_) resetForKind(kind);
  ProviderConnection& connection = providers_.connections().connection(kind);
  watch(connection);
  watch(providers_.registry());
  if (clearing_->connectionChanged(
          {connection.isConnecting(), connection.errorMessage().has_value(), connection.epoch()}) ||
      clearing_->windowVisibilityChanged(settings_.isVisible())) {
    draft_.clear();
  }
  layout->setSpacing(16);
  // The kept widgets' own texts follow the interface language too.
  keyField_->setPlaceholder(localized("connection.api_key"));
  modelBox_->setAccessibleName(localized("provider.model_accessibility"));

  auto* tabs = new QTabBar;
  tabs->setObjectName(QStringLiteral("Glossweave.ProviderTabs"));
  tabs->setAccessibleName(localized("provider.service_accessibility"));
  tabs->setDrawBase(false);
  tabs->setExpanding(false);
  for (ProviderKind tab : kSettingsProviderTabs) tabs->addTab(serviceName(tab));
  for (std::size_t i = 0; i < kSettingsProviderTabs.size(); ++i) {
    if (kSettingsProviderTabs[i] == kind) tabs->setCurrentIndex(static_cast<int>(i));
  }
  connect(tabs, &QTabBar::tabBarClicked, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(kSettingsProviderTabs.size())) return;
    const ProviderKind chosen = kSettingsProviderTabs[static_cast<std::size_t>(index)];
    settings_.setProvider(chosen);
    providers_.selectConnectedProvider(chosen);
  });
  auto* tabRow = new QHBoxLayout;
  tabRow->addWidget(tabs);
  tabRow->addStretch(1);
  layout->addLayout(tabRow);

  auto* provider = new QVBoxLayout;
  provider->setSpacing(14);
  buildConnection(provider);
  if (connection.hasEstablishedIdentity() && !connection.requiresPlanNotice()) {
    buildModels(provider);
    if (providers_.registry().runtime(kind)) buildUsage(provider);
  }
  if (const std::optional<std::string> error = connection.errorMessage()) {
    provider->addWidget(makeErrorLabel(qt(*error)));
  }
  auto* footer = new QVBoxLayout;
  footer->setSpacing(3);
  if (kind == ProviderKind::chatGPT) footer->addWidget(makeNote(localized("provider.chatgpt_limits"), 11));
  if (kind == ProviderKind::ollamaCloud) footer->addWidget(makeNote(localized("provider.ollama_limits"), 11));
  footer->addWidget(makeNote(qt(dataNotice(kind)), 11));
  provider->addLayout(footer);
  layout->addLayout(provider);
  layout->addStretch(1);
}

QWidget* ProviderPage::keyEntry() {
  const ProviderConnection& connection = providers_.connections().connection(*kind_);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  const bool busy = connection.isCommitting() || connection.isDisconnecting() || connection.isConnecting();
  keyField_->setEnabled(!busy);
  layout->addWidget(keyField_, 1);
  auto* connectButton = new QPushButton(localized("connection.connect"));
  connectButton->setEnabled(!busy && !draft_.isBlank());
  connect(connectButton, &QPushButton::clicked, this, &ProviderPage::submitKey);
  layout->addWidget(connectButton);
  if (const std::optional<std::string> page = keyURL(*kind_)) {
    auto* getKey = new QToolButton;
    getKey->setText(QStringLiteral("↗"));
    getKey->setToolTip(localized("connection.get_key"));
    getKey->setAccessibleName(localized("connection.get_key_accessibility"));
    connect(getKey, &QToolButton::clicked, this,
            [this, url = *page] { openSettingsLink(actions_, url, SettingsLinkKind::web); });
    layout->addWidget(getKey);
  }
  return row;
}

void ProviderPage::buildConnection(QVBoxLayout* layout) {
  const ProviderKind kind = *kind_;
  ProviderConnection& connection = providers_.connections().connection(kind);
  auto secondary = [](const QString& text) { return makeNote(text, 13); };
  switch (connection.phase()) {
    case ProviderConnectionPhase::restoring: {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addWidget(busyIndicator());
      row->addWidget(secondary(localized("connection.checking")), 1);
      layout->addLayout(row);
      return;
    }
    case ProviderConnectionPhase::disconnected: {
      if (connection.isConnecting()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(busyIndicator());
        row->addWidget(secondary(connection.isCommitting() ? localized("connection.saving")
                                                           : localized("connection.checking")),
                       1);
        auto* cancel = new QPushButton(localized("common.cancel"));
        cancel->setEnabled(!connection.isCommitting());
        connect(cancel, &QPushButton::clicked, this, [this, kind] { providers_.cancelConnection(kind); });
        row->addWidget(cancel);
        layout->addLayout(row);
        return;
      }
      const bool blocked = connection.isCommitting() || connection.isDisconnecting();
      if (kind == ProviderKind::ollamaCloud) {
        layout->addWidget(keyEntry());
        return;
      }
      auto* start =
          makePrimaryButton(kind == ProviderKind::chatGPT ? localized("connection.chatgpt_continue")
                                                          : localized("connection.openrouter_continue"));
      start->setEnabled(!blocked);
      connect(start, &QPushButton::clicked, this, [this, kind] { providers_.connect(kind); });
      auto* startRow = new QHBoxLayout;
      startRow->addWidget(start);
      startRow->addStretch(1);
      layout->addLayout(startRow);
      if (kind == ProviderKind::openRouter) {
        layout->addWidget(makeSection(
            localized("connection.manual_key"), keyEntry(), 8, [this] { return showsKeyEntry_; },
            [this](bool on) { showsKeyEntry_ = on; }));
      }
      return;
    }
    case ProviderConnectionPhase::connected: {
      auto* row = new QHBoxLayout;
      auto* account =
          new QLabel(connection.accountLabel() ? qt(*connection.accountLabel()) : serviceName(kind));
      account->setTextFormat(Qt::PlainText);
      account->setTextInteractionFlags(Qt::TextSelectableByMouse);
      row->addWidget(account);
      row->addStretch(1);
      auto* status = new QLabel(
          connection.isAuthorized()
              ? withLeadingSymbol(QStringLiteral("✔"), localized("connection.connected"))
              : withLeadingSymbol(QStringLiteral("⚠"), localized("connection.permission_required")));
      if (connection.isAuthorized()) {
        status->setStyleSheet(QStringLiteral("color: #28a745; font-size: 12px;"));
      } else {
        makeSecondary(status, 12);
      }
      row->addWidget(status);
      auto* disconnect = new QPushButton(localized("connection.disconnect"));
      disconnect->setEnabled(!connection.isCommitting() && !connection.isDisconnecting());
      connect(disconnect, &QPushButton::clicked, this, [this, kind] { providers_.disconnect(kind); });
      row->addWidget(disconnect);
      layout->addLayout(row);
      if (connection.requiresPlanNotice()) {
        layout->addWidget(secondary(localized("connection.chatgpt_notice")));
        auto* accept = makePrimaryButton(localized("common.continue"));
        connect(accept, &QPushButton::clicked, this, [this] { providers_.acknowledgePlanUsage(); });
        auto* acceptRow = new QHBoxLayout;
        acceptRow->addWidget(accept);
        acceptRow->addStretch(1);
        layout->addLayout(acceptRow);
      }
      return;
    }
  }
}

void ProviderPage::buildModels(QVBoxLayout* layout) {
  const ProviderKind kind = *kind_;
  const ProviderConnection& connection = providers_.connections().connection(kind);
  const std::shared_ptr<ProviderRuntime> runtime = providers_.registry().runtime(kind);
  ModelSectionInput input;
  input.kind = kind;
  input.spendingPolicy = connection.spendingPolicy();
  input.selectedModel = connection.selectedModel();
  input.selectedModelID = connection.selectedModelID();
  input.reasoningOptionID = connection.reasoningOptionID();
  if (runtime) {
    const ProviderCatalogStore& catalog = runtime->catalog();
    watch(runtime->catalog());
    input.catalog = ModelCatalogInput{catalog.models(), catalog.isLoading(), catalog.hasLoaded(),
                                      catalog.isStale(), catalog.errorMessage()};
  }
  const ModelSectionState state = modelSectionState(input);

  auto* section = new QVBoxLayout;
  section->setSpacing(10);
  if (state.showsFreeOnlySwitch) {
    auto* freeOnly = new QCheckBox(localized("provider.free_only"));
    freeOnly->setChecked(state.freeOnly);
    connect(freeOnly, &QCheckBox::toggled, this,
            [this, kind](bool on) { providers_.connections().setFreeOnly(on, kind); });
    section->addWidget(freeOnly);
  }
  auto* modelRow = new QHBoxLayout;
  modelRow->addWidget(new QLabel(localized("provider.model")));
  if (state.modelNameText) {
    auto* name = new QLabel(qt(*state.modelNameText));
    name->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    makeSecondary(name, 13);
    modelRow->addWidget(name, 1);
  } else {
    modelRow->addWidget(modelBox_, 1);
    modelBox_->picker().update({state.pickerModels, state.pickerSelection, state.unavailableTitle});
  }
  section->addLayout(modelRow);
  if (state.noteKey) section->addWidget(makeNote(qt(L10n::string(*state.noteKey)), 11));
  if (state.showsReasoningRow) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(localized("provider.reasoning")));
    row->addStretch(1);
    auto* reasoning = new ComboBox;
    reasoning->setFixedWidth(130);
    reasoning->setAccessibleName(localized("provider.reasoning"));
    for (const ReasoningChoice& choice : state.reasoningChoices)
      reasoning->addItem(qt(choice.title), qt(choice.id));
    reasoning->setCurrentIndex(reasoning->findData(qt(input.reasoningOptionID)));
    connect(reasoning, &QComboBox::activated, this, [this, kind, reasoning](int index) {
      providers_.connections().setReasoning(reasoning->itemData(index).toString().toStdString(), kind);
    });
    row->addWidget(reasoning);
    section->addLayout(row);
  }
  auto* refreshRow = new QHBoxLayout;
  refreshRow->setSpacing(8);
  auto* refresh = new QPushButton(QStringLiteral("↻ %1").arg(localized("common.refresh")));
  refresh->setEnabled(state.refreshEnabled);
  connect(refresh, &QPushButton::clicked, this,
          [this, kind] { spawn(executor_, providers_.refreshMetadata(kind, true)); });
  refreshRow->addWidget(refresh);
  if (state.showsProgress) refreshRow->addWidget(busyIndicator());
  if (state.showsPreviousCatalogNote)
    refreshRow->addWidget(makeNote(localized("provider.previous_catalog"), 11, nullptr, false));
  refreshRow->addStretch(1);
  section->addLayout(refreshRow);
  if (state.catalogError) section->addWidget(makeErrorLabel(qt(*state.catalogError)));
  layout->addLayout(section);
}

void ProviderPage::buildUsage(QVBoxLayout* layout) {
  const ProviderKind kind = *kind_;
  const std::shared_ptr<ProviderRuntime> runtime = providers_.registry().runtime(kind);
  ProviderUsageStore& usage = runtime->usage();
  watch(usage);
  UsageSectionInput input;
  input.report = usage.report();
  input.recentReport = usage.recentReport();
  input.isLoading = usage.isLoading();
  input.isStale = usage.isStale();
  input.errorMessage = usage.errorMessage();
  input.recentErrorMessage = usage.recentErrorMessage();
  input.kind = kind;
  if (const std::optional<ProviderDescriptor> descriptor = providers_.registry().descriptor(kind)) {
    input.descriptorUsageURL = descriptor->usageURL;
  }
  input.showsUsage = showsUsage_;
  const UsageSectionContent content = usageSectionContent(input, L10n::resolvedLanguageCode());
  auto open = [this](const std::string& url) {
    return [this, url] { openSettingsLink(actions_, url, SettingsLinkKind::web); };
  };

  auto* section = new QVBoxLayout;
  section->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->addWidget(new QLabel(localized("usage.title")));
  header->addStretch(1);
  if (content.headerLinkURL) {
    auto* link = linkButton(localized("usage.external"));
    connect(link, &QPushButton::clicked, this, open(*content.headerLinkURL));
    header->addWidget(link);
  } else {
    header->addWidget(makeNote(qt(content.statusLine), 13, nullptr, false));
  }
  section->addLayout(header);
  auto meterRow = [](const UsageMeterRow& meter, bool secondary) {
    auto* row = new QHBoxLayout;
    auto* name =
        secondary ? makeNote(qt(meter.nameAndScope), 11, nullptr, false) : new QLabel(qt(meter.nameAndScope));
    auto* value = secondary ? makeNote(qt(meter.value), 11, nullptr, false) : new QLabel(qt(meter.value));
    row->addWidget(name);
    row->addStretch(1);
    row->addWidget(value);
    return row;
  };
  if (content.showsDetails) {
    auto* body = new QWidget;
    body->setStyleSheet(QStringLiteral("font-size: 11px;"));
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    for (const UsageMeterRow& meter : content.rows) stack->addLayout(meterRow(meter, false));
    for (const std::string& line : content.resetLines) stack->addWidget(makeNote(qt(line), 11));
    if (content.delayedNote) stack->addWidget(makeNote(qt(*content.delayedNote), 11));
    stack->addWidget(makeNote(qt(content.observedLine), 11));
    if (content.serviceLinkURL) {
      auto* link = linkButton(localized("usage.open_service"), 11);
      connect(link, &QPushButton::clicked, this, open(*content.serviceLinkURL));
      stack->addWidget(link);
    }
    // The change (a rebuild that replaces this section, perhaps a fetch of recent usage) runs on the
    // next turn, once the section's own click handling is over.
    auto* details = makeSection(
        localized("usage.details"), body, 6, [this] { return showsUsage_; },
        [this](bool on) { QTimer::singleShot(0, this, [this, on] { setShowsUsage(on); }); });
    section->addWidget(details);
  }
  if (content.showsRecentGroup) {
    auto* recent = new QPushButton(localized("usage.recent_refresh"));
    recent->setStyleSheet(QStringLiteral("font-size: 11px;"));
    recent->setEnabled(!input.isLoading);
    connect(recent, &QPushButton::clicked, this,
            [this, kind] { spawn(executor_, providers_.refreshUsage(kind, true)); });
    section->addWidget(recent);
    for (const UsageMeterRow& meter : content.recentRows) section->addLayout(meterRow(meter, true));
    if (content.recentDelayedNote) section->addWidget(makeNote(qt(*content.recentDelayedNote), 11));
    if (content.recentObservedLine) section->addWidget(makeNote(qt(*content.recentObservedLine), 11));
  }
  if (content.recentError) section->addWidget(makeErrorLabel(qt(*content.recentError)));
  if (content.bottomLinkURL) {
    auto* link = linkButton(localized("usage.external"), 11);
    connect(link, &QPushButton::clicked, this, open(*content.bottomLinkURL));
    section->addWidget(link);
  }
  if (content.balanceError) section->addWidget(makeErrorLabel(qt(*content.balanceError)));
  layout->addLayout(section);
}

}  // namespace glossweave
