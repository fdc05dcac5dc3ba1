; KD_VITA1300 timing text: placeholder until the model's timing is written
